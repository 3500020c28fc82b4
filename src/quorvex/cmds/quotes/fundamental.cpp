// Stand-in until the command lands.
namespace quorvex::cmds::quotes::fundamental {
void load() {}
}  // namespace quorvex::cmds::quotes::fundamental
