// Whether standard error is a terminal, where the front-end shows its waits.
#pragma once

namespace probelink::cli {

bool stderr_is_terminal();

}  // namespace probelink::cli
