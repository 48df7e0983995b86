"""Reads valgrind's XML report and fails when a "definitely lost" block was
allocated by zentov_pay.abi3.so itself.

Usage: python valgrind_report.py VALGRIND_XML"""
import sys
import xml.etree.ElementTree as ET

# A record is the module's when, walking out from malloc, a frame of
# zentov_pay.abi3.so comes before any Python bytecode evaluation: the module
# itself allocated the block (natively or through a C-API constructor). A
# stack that reaches the module only further out (the module called urllib,
# or imported a module, whose code allocated) is the interpreter's own
# end-of-process state, which CPython never frees.
OURS = "zentov_pay.abi3.so"
PYTHON_CODE = ("_PyEval_EvalFrameDefault", "_PyEval_Vector", "PyImport_", "import_", "r_object")

root = ET.parse(sys.argv[1]).getroot()
ours, through = [], 0
for error in root.iter("error"):
    if error.findtext("kind") != "Leak_DefinitelyLost":
        continue
    frames = [(f.findtext("fn") or "?", f.findtext("obj") or "?") for f in error.find("stack").findall("frame")]
    for fn, obj in frames:
        if obj.endswith(OURS):
            ours.append((error, frames))
            break
        if fn.startswith(PYTHON_CODE):
            if any(o.endswith(OURS) for _, o in frames):
                through += 1
            break
print(f"definitely lost: {len(ours)} record(s) allocated by zentov_pay.abi3.so; "
      f"{through} more whose stack passes through it further out (Python code it ran, not counted)")
for error, frames in ours:
    print("----", error.find("xwhat").findtext("text"))
    for fn, obj in frames:
        print("   ", fn, "in", obj)
sys.exit(1 if ours else 0)
