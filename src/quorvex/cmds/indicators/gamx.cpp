// gamx (stand-in until written).
namespace quorvex::cmds::indicators::gamx {
void load() {}
}  // namespace quorvex::cmds::indicators::gamx
