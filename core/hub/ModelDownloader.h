// The model hub client's resolver of model repositories, as the model lifecycle manager sees it:
// a handle that the manager keeps and passes to its loader, never calling it. The hub client
// gives it its operations. Shared through std::shared_ptr; no state of its own yet.
#pragma once

#include <functional>

#include "core/support/Progress.h"

namespace OndrelCore {

// Receivers of a progress callback may read the progress from any thread.
using ProgressCallback = std::function<void(const Progress&)>;

class ModelDownloader {
public:
    virtual ~ModelDownloader() = default;
};

} // namespace OndrelCore
