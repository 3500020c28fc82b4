// Stand-in until the command lands.
namespace quorvex::cmds::quotes::depth {
void load() {}
}  // namespace quorvex::cmds::quotes::depth
