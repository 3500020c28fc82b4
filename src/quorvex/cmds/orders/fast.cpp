// fast (stand-in until written).
namespace quorvex::cmds::orders::fast {
void load() {}
}  // namespace quorvex::cmds::orders::fast
