#pragma once
// The program's own picture: one drawing (an SVG of ours, built into the
// program) rendered at the sizes the windows ask for.
#include <QIcon>
#include <QImage>

// The drawing rendered into a square image of the size (transparent around it).
QImage RenderProgramIcon(int size);
// The icon with the drawing at the usual sizes from 16 to 256 pixels.
QIcon ProgramIcon();
// Registers the picture under every icon id that stands for the program:
// the main window and its tool windows, the live and file log windows and
// the find dialog, and the About box's picture.
void RegisterProgramIcons();
