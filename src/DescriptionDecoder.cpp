#include "DescriptionDecoder.h"
