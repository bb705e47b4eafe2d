#pragma once
#include "huff/huff.h"
#include "lz/lz.h"
