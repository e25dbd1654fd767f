// `vortan view`: a live 3D view of a tracking server's stream in the browser.
#pragma once

#include "StopSignals.h"
#include "ViewerOptions.h"

// Connects, serves the page until a stop signal comes, then disconnects. The exit status:
// 0, or 1 after one line on standard error.
int RunViewer(const ViewerOptions& options, const StopSignals& signals);
