#!/usr/bin/env python3
"""Writes the animal-model example of examples/: a pedigree of 320 animals over four
generations (about one parent in twelve unknown, some matings of relatives) and one record
per animal of generations 1 to 3 with a sex effect, simulated with heritability 0.4.

Usage: tools/make_animal_example.py [folder]   (default: examples)
"""
import math
import random
import sys

SIGMA_A, SIGMA_E, SEX_EFFECT = 0.4, 0.6, 0.5


def main(folder):
    rnd = random.Random(20240611)
    animals = []  # (id, sire, dam, sex, generation, breeding value)
    for k in range(40):
        sex = "M" if k < 10 else "F"
        animals.append([f"F{k + 1:03d}", "0", "0", sex, 0, rnd.gauss(0, math.sqrt(SIGMA_A))])
    sizes = [80, 100, 100]
    serial = 0
    for gen, size in enumerate(sizes, start=1):
        older = [a for a in animals if a[4] < gen]
        sires = [a for a in older if a[3] == "M"][-12:]
        dams = [a for a in older if a[3] == "F"]
        for _ in range(size):
            serial += 1
            s, d = rnd.choice(sires), rnd.choice(dams)
            sire, dam = s[0], d[0]
            known = 0.5 * s[5] + 0.5 * d[5]
            mendel = 0.5
            if rnd.random() < 1 / 12:
                sire, known, mendel = "0", 0.5 * d[5], 0.75
            elif rnd.random() < 1 / 12:
                dam, known, mendel = "0", 0.5 * s[5], 0.75
            sex = rnd.choice("MF")
            bv = known + rnd.gauss(0, math.sqrt(mendel * SIGMA_A))
            animals.append([f"A{serial:03d}", sire, dam, sex, gen, bv])
    with open(f"{folder}/animal_ped.csv", "w") as out:
        out.write("animal,sire,dam\n")
        for a in animals:
            out.write(f"{a[0]},{a[1]},{a[2]}\n")
    with open(f"{folder}/animal_data.csv", "w") as out:
        out.write("animal,sex,weight\n")
        for a in animals:
            if a[4] == 0:
                continue
            y = 10.0 + (SEX_EFFECT if a[3] == "M" else 0.0) + a[5] + rnd.gauss(0, math.sqrt(SIGMA_E))
            out.write(f"{a[0]},{a[3]},{y:.3f}\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples")
