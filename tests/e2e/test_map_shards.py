"""tamsevo-map --shard I/N and tamsevo-map merge against the Knot lab and its variant: the shards
of a run, merged, equal the unsharded run record for record (the time of each exchange aside)
and draw the same picture; merge refuses shards that are not every shard of one run, each
whole, and a shard cut short is finished with --resume."""

from __future__ import annotations

import os
import re
import shutil

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import test_map  # noqa: E402  (the record readers of the map's own script)
import test_map_studies  # noqa: E402

from test_map import csv_records, json_records
from test_map_studies import read_text, without_time

SHARDS = 4


def picture_without_date(svg: str) -> str:
    return re.sub(r" \u00b7 \d{4}-\d\d-\d\d \d\d:\d\d[^<]*<", "<", svg)


class ShardsTest(test_map_studies.ServersCase):
    @classmethod
    def start_servers(cls):
        cls.knot = cls.serve(dnslab.KnotLab())
        cls.variant = cls.serve(dnslab.KnotLab(variant=True))
        cls.resolvers = ["-R", f"127.0.0.1:{cls.knot.port}", "-R", f"127.0.0.1:{cls.variant.port}"]

    def shard(self, cwd: str, number: int, args: list[str], name: str = "") -> str:
        """Runs shard number/SHARDS of the run of args into shard<number> (or name); its path."""
        path = name or f"shard{number}"
        run = e2e.run_map(["-r", "0", "--shard", f"{number}/{SHARDS}", "-o", path, *args], None,
                          cwd)
        self.assertEqual(run.status, 0, run.stderr)
        return path

    def merge(self, cwd: str, *args: str) -> e2e.Run:
        return e2e.run_map(["merge", *args], None, cwd)

    def test_shards_merged_equal_the_unsharded_run(self):
        cases = [
            # Two domains from two resolvers (the variant differs in some cells), JSON lines.
            ("jsonl", [*self.resolvers, dnslab.MAP, dnslab.WWW], json_records, []),
            # Refined cells follow their place in the shard that asked it; CSV.
            ("csv", ["-f", "csv", "--refine", "24", "-R", f"127.0.0.1:{self.knot.port}",
                     dnslab.REFINE], csv_records, []),
            # A grid of 2^10 subnets, its picture along a Hilbert curve.
            ("hilbert", ["-g", "10.0.0.0/8/18", *self.resolvers, dnslab.WWW], json_records,
             ["--layout", "hilbert"]),
        ]
        for name, args, read, layout in cases:
            with self.subTest(name), e2e.WorkFolder() as cwd:
                whole = e2e.run_map(["-r", "0", "-o", "whole", "--svg", "whole.svg", *layout,
                                     *args], None, cwd)
                self.assertEqual(whole.status, 0, whole.stderr)
                paths = [self.shard(cwd, n, args) for n in range(1, SHARDS + 1)]
                # Each shard asks every SHARDS-th grid subnet, from its own on, of every domain
                # and every resolver.
                expected = read(read_text(os.path.join(cwd, "whole")))
                second = read(read_text(os.path.join(cwd, paths[1])))

                def places(records, domain, resolver):
                    return [r["subnet"] for r in records if not r["parent"]
                            and r["domain"] == domain and r["resolver"] == resolver]
                pairs = {(r["domain"], r["resolver"]) for r in expected}
                self.assertEqual({(r["domain"], r["resolver"]) for r in second}, pairs)
                for domain, resolver in pairs:
                    self.assertEqual(places(second, domain, resolver),
                                     places(expected, domain, resolver)[1::SHARDS])
                # Shards given in any order.
                merged = self.merge(cwd, "-o", "merged", "--svg", "merged.svg", *layout,
                                    *reversed(paths))
                self.assertEqual(merged.status, 0, merged.stderr)
                self.assertEqual(merged.stderr.replace("tamsevo-map merge: ", "tamsevo-map: "),
                                 whole.stderr)
                got = read(read_text(os.path.join(cwd, "merged")))
                self.assertGreater(len(expected), 1000)
                self.assertEqual(without_time(got), without_time(expected))
                self.assertEqual(picture_without_date(read_text(os.path.join(cwd, "merged.svg"))),
                                 picture_without_date(read_text(os.path.join(cwd, "whole.svg"))))
                # Without -o, the records go to standard output.
                out = self.merge(cwd, *paths)
                self.assertEqual(out.status, 0, out.stderr)
                self.assertEqual(without_time(read(out.stdout)), without_time(expected))

    def test_merge_refuses_what_is_not_every_shard_of_one_run_each_whole(self):
        args = [*self.resolvers, dnslab.MAP]
        with e2e.WorkFolder() as cwd:
            paths = [self.shard(cwd, n, args) for n in range(1, SHARDS + 1)]
            other = self.shard(cwd, 2, [*self.resolvers, dnslab.WWW], "other")
            with open(os.path.join(cwd, "plain"), "w", encoding="utf-8") as f:
                f.write("")
            # The third shard cut inside a record, as a killed run leaves it.
            cut = os.path.join(cwd, "cut")
            with open(os.path.join(cwd, paths[2]), "rb") as f:
                data = f.read()
            with open(cut, "wb") as f:
                f.write(data[:len(data) // 2])
            shutil.copy(os.path.join(cwd, paths[2] + ".shard.json"), cut + ".shard.json")
            cases = [
                ("a layout the grid cannot take", ["--layout", "hilbert", "--svg", "m.svg",
                                                   *paths], "--layout hilbert needs"),
                ("a shard missing", paths[:3], "the run has 4 shards, 3 given: missing 4"),
                ("a shard twice", [*paths, paths[0]], "shard 1/4 given twice"),
                ("another run's shard", [paths[0], other, paths[2], paths[3]],
                 "shard1 and other are shards of different runs: they differ in the domains"),
                ("no description", [*paths[:3], "plain"], "plain: no shard description"),
                ("the output an input", ["-o", paths[1], *paths], "-o shard2 is an input"),
                ("a shard cut short", [paths[0], paths[1], "cut", paths[3]],
                 "cut: shard 3/4 was cut short; finish it with --shard 3/4 --resume -o cut"),
            ]
            for name, merge_args, message in cases:
                with self.subTest(name):
                    run = self.merge(cwd, "-o", "merged", *merge_args) \
                        if "-o" not in merge_args else self.merge(cwd, *merge_args)
                    self.assertEqual((run.status, run.stdout), (2, ""), run.stderr)
                    self.assertIn(message, run.stderr)
                    self.assertTrue(run.stderr.startswith("tamsevo-map merge: "), run.stderr)
                    # No merged file is left to pass for a whole one.
                    self.assertFalse(os.path.exists(os.path.join(cwd, "merged")))
            self.assertEqual(read_text(os.path.join(cwd, paths[1]))[:1], "{")
            # The cut shard, resumed, is whole again and merges.
            resumed = e2e.run_map(["-r", "0", "--shard", "3/4", "--resume", "-o", "cut", *args],
                                  None, cwd)
            self.assertEqual(resumed.status, 0, resumed.stderr)
            run = self.merge(cwd, "-o", "merged", paths[0], paths[1], "cut", paths[3])
            self.assertEqual(run.status, 0, run.stderr)
            unsharded = e2e.run_map(["-r", "0", *args], None, cwd)
            self.assertEqual(without_time(json_records(read_text(os.path.join(cwd, "merged")))),
                             without_time(json_records(unsharded.stdout)))

    def test_shard_usage_errors(self):
        cases = [
            (["--shard", "1/4"], ["--shard", "-o"]),
            (["--shard", "0/4", "-o", "x"], ["--shard takes I/N", "\"0/4\""]),
            (["--shard", "5/4", "-o", "x"], ["\"5/4\""]),
            (["--shard", "1/4", "--prune", "-o", "x"], ["--shard", "--prune"]),
            (["--shard", "1/4", "--svg", "m.svg", "-o", "x"], ["merge --svg"]),
            (["--shard", "1/5", "-g", "10.0.0.0/16/18", "-o", "x"], ["more shards", "4 subnets"]),
        ]
        for args, words in cases:
            with self.subTest(args=args), e2e.WorkFolder() as cwd:
                run = e2e.run_map(args + [dnslab.MAP], f"127.0.0.1:{self.knot.port}", cwd)
                self.assertUsageError(run, *words)
                self.assertFalse(os.path.exists(os.path.join(cwd, "x")))


if __name__ == "__main__":
    e2e.main()
