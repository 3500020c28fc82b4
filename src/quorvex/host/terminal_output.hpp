#pragma once
// The console's side of the writer (hobkit/writer.hpp) to the screen: every byte for the screen
// goes out through it (answers, tables, questions, log lines, the quote list, and readline's own
// drawing through screenStream), what readline's stream holds first, so that it all keeps its
// order. Text is written out there; only the console's own controls (hobkit::writer::Control)
// and readline's drawing of its prompt line reach the terminal as controls.
// Also the window's size as the terminal on standard output tells it.
#include <cstddef>
#include <cstdio>

#include "hobkit/writer.hpp"

namespace quorvex::host::terminal {

// Output for the screen (standard output or error). Whatever readline's stream and stdio hold goes
// out first, so that the two keep their order.
void show(int fd, const hobkit::writer::Shown& shown);

// The cursor to the start of the next row, unless it is at the start of one (readline may have
// written a line end itself as it let go of the terminal).
void endRow();

// A stdio stream for readline's output: its drawing goes to standard output as the editor's own
// (hobkit::writer::drawnByEditor).
FILE* screenStream();

// The window's columns and rows (100 and 24 when standard output is no terminal).
std::size_t width();
std::size_t height();

}  // namespace quorvex::host::terminal
