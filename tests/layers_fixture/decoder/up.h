#pragma once
#include "huff/decode_table.h"
#include "container/lzh.h"
