// chain (stand-in until written).
namespace quorvex::cmds::trading::chain {
void load() {}
}  // namespace quorvex::cmds::trading::chain
