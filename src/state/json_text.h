// The JSON text helper for the layers above the server; it is the server's
// own (server/json_answer.h).
#pragma once

#include "server/json_answer.h"
