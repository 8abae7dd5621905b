/*
 * Answers runningSecret through core::RunningSecret; st must be set first.
 */
#include "app.h"
#include "core/core.h"

namespace zol {

std::string App::runningSecret() { return core::RunningSecret(*st); }

}  // namespace zol
