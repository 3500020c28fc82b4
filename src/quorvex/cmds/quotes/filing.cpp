namespace quorvex::cmds::quotes::filing { void load() {} }
