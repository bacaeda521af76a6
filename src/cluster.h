#pragma once
// The cluster node and its parts.

#include "session_intercepting_store.h"
