#pragma once
// The console's tests' precompiled header: beside GoogleTest, the host and the fixture that
// nearly every one of them includes.
#include "pch_test.hpp"

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/host.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
