/*
 * Checks that Configs made from 1 and true compare equal.
 */
#include <gtest/gtest.h>
#include "core/Config.h"
#include "core/HubApi.h"
#include "core/TextSplitting.h"
#include "core/Tokenizer.h"
TEST(Build, Links) { EXPECT_EQ(OndrelCore::Config(1), OndrelCore::Config(true)); }
