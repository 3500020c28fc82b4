// Stand-in until the command lands.
namespace quorvex::cmds::quotes::range {
void load() {}
}  // namespace quorvex::cmds::quotes::range
