// painpoint (stand-in until written).
namespace quorvex::cmds::indicators::painpoint {
void load() {}
}  // namespace quorvex::cmds::indicators::painpoint
