// Stand-in until the JSON module lands.
#include "core/json.hpp"
