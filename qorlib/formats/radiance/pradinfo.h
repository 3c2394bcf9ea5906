// Radiance header lines and the metadata record: which lines fill which ImgInfo fields when a
// picture is read, and which lines a written picture gets from its ImgInfo.
#pragma once

#include "pimage.h"

#include <cstdio>

// Maker stored for "SOFTWARE= RADIANCE " lines.
extern const char radMakerName[];

// Magic line and the ImgInfo lines of a picture header (without the format lines and the empty
// line that ends it). Nothing when either argument is missing.
void radWriteInfo(const ImgInfo* info, FILE* fp);
// Read one header into info, adding to what it holds; the number of lines stored, or -1 when
// the header is unreadable or an argument is missing.
int radReadInfo(FILE* fp, ImgInfo* info);
// Store one header line in info: 1 when stored, else 0.
int radInfoLine(const char* line, ImgInfo* info);
// The horizontal view angle of info's view, when it names one.
void radViewAngle(ImgInfo* info);
// Whether line has the form name=value.
bool radIsAssignment(const char* line);
