// delx (stand-in until written).
namespace quorvex::cmds::indicators::delx {
void load() {}
}  // namespace quorvex::cmds::indicators::delx
