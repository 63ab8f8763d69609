#pragma once

// A point at which a test can step into the Windows process layer. The agent
// never sets it.

namespace qelva::runner::seam {

// Called with a capture pipe's name after the pipe is created and before the
// agent opens the child's end of it: the one moment at which another process
// could open that end first. Null, the default, calls nothing.
using PipeCreated = void (*)(const wchar_t* pipeName);
void SetPipeCreated(PipeCreated hook);

}  // namespace qelva::runner::seam
