#!/usr/bin/python3
"""Pages laid apart from the scan set's layouts, to judge the search on what it was not tuned to:
the prints of the real scans (their truth boxes) laid again as physical prints: borderless, with a
white border, or an instant print's wide bottom; square, a degree or two off, or tilted to 18
degrees; each with a thin shadow on its right and bottom; on white glass, a cream or white album
sheet with texture, or a black lid; blurred, with noise, dust and JPEG artefacts; at 150 to 400 dpi.
With 'steep' every print lies 22 to 45 degrees off square instead (tossed on the glass).

    python3 tools/laid_prints.py OUT COUNT [SEED] [REALSCANS] [steep]
    python3 ../shared/realscans/check.py build/scancut --set OUT

Writes OUT/*.jpg and OUT/truth.json (each paper's box as fractions of the page). Needs Debian
python3-pil and python3-numpy.
"""
import json, os, sys, random
import numpy as np
from PIL import Image, ImageFilter, ImageDraw
out=sys.argv[1]; n=int(sys.argv[2]); seed=int(sys.argv[3]) if len(sys.argv)>3 else 1
S=sys.argv[4] if len(sys.argv)>4 else os.path.join(os.path.dirname(os.path.abspath(__file__)),'..','..','shared','realscans')
# 'steep': every print tossed on the glass, lying 22 to 45 degrees off square
steep=len(sys.argv)>5 and sys.argv[5]=='steep'
rng=random.Random(seed); os.makedirs(out,exist_ok=True)
t=json.load(open(S+'/truth.json'))['scans']
pics=[]
for name,e in t.items():
    im=Image.open(S+'/'+name).convert('RGB'); w,h=im.size
    for f in e['photos']:
        c=im.crop((int(f[0]*w)+3,int(f[1]*h)+3,int(f[2]*w)-3,int(f[3]*h)-3))
        if min(c.size)>60: pics.append(c)
print(len(pics),'pictures')
truth={'about':'generated','scans':{}}
kinds=['glass','glass','cream','black','white_sheet']
for i in range(n):
    dpi=rng.choice([300,300,300,150,600]) if i%5 else 300
    if dpi==600: dpi=400
    mm=dpi/25.4; W,H=int(216*mm),int(297*mm)
    kind=kinds[i%len(kinds)]
    if kind=='glass': base=np.array([248,248,246.]); tex=0
    elif kind=='cream': base=np.array([236,228,206.]); tex=1
    elif kind=='white_sheet': base=np.array([242,241,236.]); tex=1
    else: base=np.array([22,22,25.]); tex=0
    page=np.ones((H,W,3))*base
    if tex:
        lo=np.asarray(Image.fromarray((np.random.RandomState(i).rand(H//40+1,W//40+1)*255).astype(np.uint8)).resize((W,H),Image.BICUBIC)).astype(float)
        page+= (lo[:,:,None]-128)/128*4
        yy,xx=np.mgrid[0:H,0:W]; page+= (((xx//3+yy//3)%2)*2-1)[:,:,None]*1.5
    img=Image.fromarray(np.clip(page,0,255).astype(np.uint8))
    placed=[]; boxes=[]
    want=rng.choice([1,2,2,3,3,4])
    tries=0
    while len(boxes)<want and tries<200:
        tries+=1
        sz=rng.choice([(89,127),(102,152),(90,90),(35,45),(127,178),(76,102)])
        pw,ph=sz if rng.random()<0.5 else (sz[1],sz[0])
        border=rng.random(); b=[0,0,0,0]
        if border<0.35: b=[rng.uniform(3,6)]*4
        elif border<0.5: b=[6,6,6,18]
        if steep: tilt=rng.choice([-1,1])*rng.uniform(22,45)
        else: tilt=0 if rng.random()<0.4 else (rng.uniform(-2,2) if rng.random()<0.5 else rng.uniform(-18,18))
        pic=rng.choice(pics)
        iw,ih=int((pw-b[0]-b[2])*mm),int((ph-b[1]-b[3])*mm)
        if iw<20 or ih<20: continue
        pr=pic.resize((iw,ih),Image.BICUBIC)
        paper=Image.new('RGB',(int(pw*mm),int(ph*mm)),(rng.randint(240,250),)*3)
        paper.paste(pr,(int(b[0]*mm),int(b[1]*mm)))
        rot=paper.convert('RGBA').rotate(tilt,resample=Image.BICUBIC,expand=True)
        rw,rh=rot.size
        if rw>=W-20 or rh>=H-20: continue
        x=rng.randint(10,W-rw-10); y=rng.randint(10,H-rh-10)
        gap=int(4*mm)
        if any(not(x+rw+gap<q[0] or q[2]+gap<x or y+rh+gap<q[1] or q[3]+gap<y) for q in boxes): continue
        # a thin shadow down and right of the paper
        alpha=rot.split()[3]
        sh=Image.new('RGBA',rot.size,(0,0,0,0)); sh.putalpha(alpha.point(lambda v: int(v*0.35)))
        img.paste(sh,(x+max(1,int(0.3*mm)),y+max(1,int(0.3*mm))),sh)
        img.paste(rot,(x,y),rot)
        # bounding box of the paper itself
        a=np.asarray(alpha)>128; ys,xs=np.nonzero(a)
        boxes.append((x+xs.min(),y+ys.min(),x+xs.max()+1,y+ys.max()+1))
    arr=np.asarray(img.filter(ImageFilter.GaussianBlur(0.6))).astype(float)
    arr+=np.random.RandomState(100+i).normal(0,2,arr.shape)
    img=Image.fromarray(np.clip(arr,0,255).astype(np.uint8))
    d=ImageDraw.Draw(img)
    for k in range(rng.randint(3,12)):
        cx,cy=rng.randint(0,W),rng.randint(0,H); r=rng.uniform(0.5,2)*mm/4
        d.ellipse([cx-r,cy-r,cx+r,cy+r],fill=(60,60,60) if kind!='black' else (200,200,200))
    name='o%02d_%s_%d.jpg'%(i,kind,dpi)
    img.save(out+'/'+name,quality=rng.choice([85,90,92]),dpi=(dpi,dpi))
    truth['scans'][name]={'kind':kind,'photos':[[q[0]/W,q[1]/H,q[2]/W,q[3]/H] for q in boxes]}
json.dump(truth,open(out+'/truth.json','w'),indent=1)
