#include "auth/spf/checker.hpp"
#include <gtest/gtest.h>
