#pragma once
// The model of the demonstration platform (scripts/run --demo): instead of a script queued by a
// test, it answers from the conversation it receives, so that a newcomer sees a whole turn.
//   - a question in a project with a folder: it lists the folder ("list_directory" on "."),
//     reads the first text file it finds ("read_text_file"), then answers with a citation of
//     that file and a table of what it read;
//   - a question without folder tools: a short answer that explains the demonstration, with a
//     table.
// Installed after the scripted model, whose chat route it replaces.
#include "fake_platform.hpp"

namespace orvel::test_peers {

void install_demo_model(FakePlatform& platform);

// The answer the demonstration model gives to one chat-completions body.
Json demo_model_answer(const Json& request_body);

}  // namespace orvel::test_peers
