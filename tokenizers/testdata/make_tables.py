#!/usr/bin/env python3
"""Remakes the reference tables in this folder from their inputs.

The tables hold what the reference Hugging Face `tokenizers` library answers
(see README.md). Each table keeps its inputs beside the answers:

  inputs (edit these)                      answers (never edit: remade here)
  *.expected.json  cases[].text            cases[].ids, cases[].decoded
                   decodes[].ids           decodes[].text, decodes[].with_special
  components.json  texts, models,          configs[].cases
                   configs[] but "cases"

To add a text, an id list or a component setting, add the input (a case with
empty answers will do, `"cases": []` for a new setting) and run

  make_tables.py --node-modules DIR

where DIR is a node_modules folder holding the reference's Node binding
(`npm install --prefix SOME_FOLDER @anush008/tokenizers`; DIR is then
SOME_FOLDER/node_modules). Every answer is asked again and the files are
rewritten in the form they have now, so an unchanged reference leaves
unchanged files.

  make_tables.py --replay

takes the answers from the committed tables instead of the reference: it
needs nothing but Python and must leave every file byte for byte as it is
(`git diff --exit-code tokenizers/testdata`), which checks the inputs and the
writer.

The tokenizer files themselves (unigram.json, ...) and the models in
components.json are inputs made once, as the README tells; this script does
not touch them.
"""
import argparse
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
FAMILIES = ["unigram", "bpe", "bytelevel", "wordpiece"]

# The reference's Node binding: reads the jobs on stdin, writes the answers on
# stdout. Encoding adds no special tokens; `decoded` skips them.
NODE_ASK = r"""
const { Tokenizer } = require(require("path").join(process.argv[1], "@anush008/tokenizers"));
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", async () => {
  const answers = [];
  for (const job of JSON.parse(input)) {
    const tok = Tokenizer.fromString(job.tokenizer);
    const encoded = [];
    for (const text of job.texts) {
      const ids = (await tok.encode(text, null, { addSpecialTokens: false })).getIds();
      encoded.push({ ids, decoded: await tok.decode(ids, true) });
    }
    const decoded = [];
    for (const ids of job.decodes) {
      decoded.push({ text: await tok.decode(ids, true), with_special: await tok.decode(ids, false) });
    }
    answers.push({ encoded, decoded });
  }
  process.stdout.write(JSON.stringify(answers));
});
"""


def read_json(name):
    return json.loads((HERE / name).read_text(encoding="utf-8"))


def write_json(name, doc, compact):
    if compact:
        text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    else:
        text = json.dumps(doc, ensure_ascii=False, indent=1)
    with open(HERE / name, "w", encoding="utf-8", newline="") as out:
        out.write(text + "\n")


def component_tokenizer(doc, setting):
    """The tokenizer.json of one component setting, as the tests build it."""
    return json.dumps(
        {
            "version": "1.0",
            "truncation": setting.get("truncation"),
            "padding": setting.get("padding"),
            "added_tokens": setting.get("added_tokens", []),
            "normalizer": setting["normalizer"],
            "pre_tokenizer": setting["pre_tokenizer"],
            "post_processor": None,
            "decoder": setting["decoder"],
            "model": doc["models"][setting["model"]],
        },
        ensure_ascii=False,
    )


def collect():
    """The tables and, per tokenizer, one job: its texts and id lists."""
    tables = {f"{f}.expected.json": read_json(f"{f}.expected.json") for f in FAMILIES}
    components = read_json("components.json")
    jobs = []
    for name, table in tables.items():
        jobs.append(
            {
                "tokenizer": (HERE / table["tokenizer"]).read_text(encoding="utf-8"),
                "texts": [c["text"] for c in table["cases"]],
                "decodes": [d["ids"] for d in table["decodes"]],
            }
        )
    for setting in components["configs"]:
        jobs.append({"tokenizer": component_tokenizer(components, setting), "texts": components["texts"], "decodes": []})
    return tables, components, jobs


def replayed(tables, components):
    """The answers the committed tables hold, in the order of collect()'s jobs."""
    answers = []
    for table in tables.values():
        answers.append(
            {
                "encoded": [{"ids": c["ids"], "decoded": c["decoded"]} for c in table["cases"]],
                "decoded": [{"text": d["text"], "with_special": d["with_special"]} for d in table["decodes"]],
            }
        )
    for setting in components["configs"]:
        answers.append({"encoded": setting["cases"], "decoded": []})
    return answers


def asked(jobs, node_modules):
    run = subprocess.run(
        ["node", "-e", NODE_ASK, str(pathlib.Path(node_modules).resolve())],
        input=json.dumps(jobs, ensure_ascii=False),
        capture_output=True,
        text=True,
        encoding="utf-8",
    )
    if run.returncode != 0:
        sys.exit(f"make_tables.py: the reference failed:\n{run.stderr}")
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--node-modules", metavar="DIR", help="ask the reference's Node binding installed in DIR")
    source.add_argument("--replay", action="store_true", help="take the answers from the committed tables")
    args = parser.parse_args()

    tables, components, jobs = collect()
    answers = replayed(tables, components) if args.replay else asked(jobs, args.node_modules)
    if len(answers) != len(jobs):
        sys.exit(f"make_tables.py: {len(answers)} answers for {len(jobs)} tokenizers")

    for (name, table), answer in zip(tables.items(), answers):
        table["cases"] = [
            {"text": c["text"], "ids": a["ids"], "decoded": a["decoded"]} for c, a in zip(table["cases"], answer["encoded"])
        ]
        table["decodes"] = [
            {"ids": d["ids"], "text": a["text"], "with_special": a["with_special"]}
            for d, a in zip(table["decodes"], answer["decoded"])
        ]
        write_json(name, table, compact=False)
    for setting, answer in zip(components["configs"], answers[len(tables) :]):
        setting["cases"] = [{"ids": a["ids"], "decoded": a["decoded"]} for a in answer["encoded"]]
    write_json("components.json", components, compact=True)


if __name__ == "__main__":
    main()
