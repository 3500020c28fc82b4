// cancel (stand-in until written).
namespace quorvex::cmds::orders::cancel {
void load() {}
}  // namespace quorvex::cmds::orders::cancel
