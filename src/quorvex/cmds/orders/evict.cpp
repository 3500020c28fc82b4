// evict (stand-in until written).
namespace quorvex::cmds::orders::evict {
void load() {}
}  // namespace quorvex::cmds::orders::evict
