# SPDX-License-Identifier: LGPL-2.1-or-later
# The usage lines of a program's --help as help2man reads a synopsis: "Usage:",
# a wrapped usage line joined, and each further form as an "or:" line.
:a
N
$!ba
s/^usage:/Usage:/
s/\n   *\(\[\|-- \)/ \1/g
s/\n       \([a-z][a-z0-9_-]*\) /\n  or: \1 /g
