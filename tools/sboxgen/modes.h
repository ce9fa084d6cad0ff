// sboxgen's modes, one function each (main.cpp's usage says what each does
// and which environment variables it reads). Each takes the words that
// follow its name on the command line, `count` of them (main checks how
// many), and returns the program's exit status: 0 done, 1 a circuit that
// does not meet its box's table, 2 an argument out of range.
#ifndef SBOXGEN_MODES_H
#define SBOXGEN_MODES_H

namespace sboxgen {

// No arguments: writes src/des/des_sbox_circuits.h to standard output.
int WriteHeaderMode();

// --search BOX FIRST COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]
int SearchMode(char** args, int count);
// --resynth BOX SEED MINUTES [THREADS [MAX_WINDOW]]
int ResynthMode(char** args, int count);
// --rebuild BOX SEED MINUTES
int RebuildMode(char** args, int count);
// --resub BOX
int ResubMode(char** args, int count);
// --walk BOX SEED MINUTES
int WalkMode(char** args, int count);
// --observable BOX
int ObservableMode(char** args, int count);
// --reorder BOX SEED MOVES
int ReorderMode(char** args, int count);

}  // namespace sboxgen

#endif  // SBOXGEN_MODES_H
