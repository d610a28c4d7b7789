// The HTML report's pieces: its folder, the text rules, and one page per entry with all its run left behind.
#pragma once

#include <string>
#include <string_view>

#include "judge/outcome.h"
#include "suite/entry_run.h"

namespace tovrask::suite {

// Text for HTML (character data or a quoted attribute): each line shown as
// guest text is (control bytes and bytes that are not UTF-8 escaped), line
// ends kept, then markup characters as entities.
std::string html_text(std::string_view text);

// A file's name for a URL: its bytes percent-encoded where a URL would read
// them otherwise.
std::string url_encoded(const std::string& name);
// An entry's page, relative to the report's folder: entries/NAME.html.
std::string entry_page_href(const std::string& name);

// The CSS class of a result's cell and heading: met, unmet, noverdict or skip.
std::string_view result_class(const result& r);

// The head and style every report page shares, with `title`.
std::string html_head(const std::string& title);
inline constexpr std::string_view html_tail = "</body>\n</html>\n";

// The report's folder, made afresh: a new folder (its parent must exist), an
// empty one, or one this command made before (its mark, index.html and
// entries/ of pages and pictures, all removed first). Anything else is
// refused with std::runtime_error before anything is written.
void fresh_html_dir(const std::string& dir);

// DIR/entries/NAME.html (and NAME.png, the screen at the end, where the run
// left one): the verdict, the reason, the expectation, the entry's settings,
// the command line, the log, COM1, the trace. `out` null: no outcome.
void write_entry_page(const std::string& dir, const result& r, const outcome* out);

} // namespace tovrask::suite
