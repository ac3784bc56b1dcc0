// The bridge core: what a binding file needs from the Python face besides the engine. The interpreter
// and calls into it from engine threads (interpreter.hpp), the unit registry (units.hpp), the one error
// mapping (errors.hpp), the host hooks and UTF-8 text (hooks.hpp), JSON (json.hpp), the identity of
// the objects that cross a call (origins.hpp), the argument casters (casters.hpp), direct entries of
// hot methods (direct.hpp), and the conversions of engine types that binding files share
// (convert.hpp, ports.hpp, control.hpp, zenoh.hpp), each implemented by the unit it names.
#pragma once

#include "casters.hpp"
#include "control.hpp"
#include "convert.hpp"
#include "direct.hpp"
#include "errors.hpp"
#include "hooks.hpp"
#include "interpreter.hpp"
#include "json.hpp"
#include "origins.hpp"
#include "ports.hpp"
#include "units.hpp"
#include "zenoh.hpp"
