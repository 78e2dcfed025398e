// The status page that GET / serves: HTML, its style and its script in one
// document that fetches nothing but /status (status_page.html).
#pragma once

namespace probelink::serve {

const char* status_page_html();

}  // namespace probelink::serve
