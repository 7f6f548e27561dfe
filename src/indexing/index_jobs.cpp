#include "indexing/index_jobs.h"
