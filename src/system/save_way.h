#pragma once
// The ways a save can go, alike on every system: each system's output
// chooses one when the save begins (system/output.h).
enum class SaveWay {
    Direct,   // a device, a pipe or one of the program's own descriptors takes the bytes as they come
    Replace,  // a temporary file is put in the output's place
    Rewrite,  // a file with other names gets the temporary file's content, a whole copy beside it meanwhile
};
