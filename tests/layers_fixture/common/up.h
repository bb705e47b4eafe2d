#pragma once
#include "tokens/token.h"
