// modify (stand-in until written).
namespace quorvex::cmds::orders::modify {
void load() {}
}  // namespace quorvex::cmds::orders::modify
