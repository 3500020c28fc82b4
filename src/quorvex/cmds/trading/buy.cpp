// buy (stand-in until written).
namespace quorvex::cmds::trading::buy {
void load() {}
}  // namespace quorvex::cmds::trading::buy
