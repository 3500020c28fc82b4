namespace quorvex::cmds::trading::straddle {
void load() {}
}  // namespace quorvex::cmds::trading::straddle
