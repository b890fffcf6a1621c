# SPDX-License-Identifier: MIT
import sys

from vyrtcp_ladder.cli import run

sys.exit(run())
