#pragma once
// The test programs' precompiled header: the shared one and GoogleTest with GoogleMock.
#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
