"""The compiled core of vardle, a package for single-cell RNA-sequencing analysis.

The extension modules live in one subpackage per x86-64 micro-architecture level
(``vardle.x86_64_v2``, ``vardle.x86_64_v3``, ``vardle.x86_64_v4``); each subpackage holds
every module compiled for that level's instruction set.
"""
