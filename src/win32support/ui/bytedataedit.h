#pragma once
// The window half of the byte-data parser: after the "Invalid Data" box, the
// offending characters are selected in the edit box the text came from, and
// the edit box gets the focus.
//
// The parser counts positions in the text it was given, which is the edit's
// window text (GetWindowText: UTF-8, "\r\n" line ends in a multi-line edit);
// the selection is made in the edit's own characters.

// Selects count characters from start in the edit window (a widget whose
// control kind is "EDIT", asserted) and scrolls them into view.
void SelectByteDataError(void* edit_window, int start, int count);
// Makes SelectByteDataError the parser's error selector.
void InstallByteDataErrorSelector();
// The position in the widget's own text of a byte position in its window
// text (pure: no widget needed).
int EditPositionFromWindowTextPosition(const char* window_text, int byte_position);
