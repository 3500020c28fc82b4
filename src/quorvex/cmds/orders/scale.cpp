// scale (stand-in until written).
namespace quorvex::cmds::orders::scale {
void load() {}
}  // namespace quorvex::cmds::orders::scale
