// Placeholder until the generator's tables are committed: the neutral statistics.
#include "jhidct.h"

const JHIdctTables jhNaturalIdctTables = jhNeutralIdctTables;
