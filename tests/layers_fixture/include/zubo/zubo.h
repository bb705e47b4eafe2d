#pragma once
#include <cstdint>
#include "common/failure.h"
