// uimain: the touch user interface and supervisor of the recorder.
#include "ui_main.h"

int main(int argc, char** argv) { return uiMain(argc, argv); }
