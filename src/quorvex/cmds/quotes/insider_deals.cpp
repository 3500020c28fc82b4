namespace quorvex::cmds::quotes::insider_deals { void load() {} }
