#include "speech/vesko3/text_norm/incremental_norm.h"
