// The offscreen QApplication of the window-framework tests, shared by this
// folder's test program (the file is named like a test so that it is compiled in).
#include "../win32support_ui/qtfixture_test.cpp"
