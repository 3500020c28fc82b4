// Stand-in until the command lands.
namespace quorvex::cmds::quotes::prequalify {
void load() {}
}  // namespace quorvex::cmds::quotes::prequalify
