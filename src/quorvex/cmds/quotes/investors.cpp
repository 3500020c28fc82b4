namespace quorvex::cmds::quotes::investors { void load() {} }
