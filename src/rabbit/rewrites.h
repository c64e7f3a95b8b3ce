#pragma once
// The rewrite rules that freshly consumed messages pass (their first, simple pass) and
// that the publishers apply: the rule set of the configuration database.
#include "rewrites/settings.h"
